# The product's command modules are generated from its protocol descriptions and shipped
# as files: generating them again must give the shipped bytes.
# -DLUA=<lua5.4> -DGENERATOR=<generate.lua> -DDESCRIPTIONS=<folder> -DSHIPPED=<lib folder> -DOUT=<scratch folder>
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
file(GLOB descriptions ${DESCRIPTIONS}/*.txt)
execute_process(COMMAND ${LUA} ${GENERATOR} ${OUT}/unused.cpp ${OUT} ${descriptions} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the generator refused the descriptions: ${err}")
endif()
foreach(description IN LISTS descriptions)
  get_filename_component(model ${description} NAME_WE)
  file(READ ${OUT}/${model}.lua made)
  file(READ ${SHIPPED}/${model}.lua shipped)
  if(NOT made STREQUAL shipped)
    message(FATAL_ERROR "shipped ${model}.lua is not what ${model}.txt gives: generate it again")
  endif()
endforeach()
