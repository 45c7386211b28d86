-- Generated from the protocol description k501.txt; do not edit: change the description.
return use("/protocols/registered/jqq/lib/command").module({
  name = "k501",
  caption = "the k501 HVAC tester",
  usb = {
  },
  records = {
  },
  commands = {
    { name = "get_status", number = 8210, gloss = "the status block (k501/status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
  },
})
