-- Generated from the protocol description k510.txt; do not edit: change the description.
return use("/protocols/registered/jqq/lib/command").module({
  name = "k510",
  caption = "the k510 evaporator unit",
  usb = {
  },
  records = {
  },
  commands = {
    { name = "get_params", number = 8201, gloss = "the parameter block (k510/params)",
      request = {
      },
      reply = {
        { name = "params", format = "rest" },
      },
    },
    { name = "set_params", number = 8202, gloss = "store the parameter block (k510/params)",
      request = {
        { name = "params", format = "rest" },
      },
      reply = {
      },
    },
    { name = "get_status", number = 8203, gloss = "the status block (k510/status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
    { name = "get_heat_status", number = 8206, gloss = "the heater status the unit keeps (k510/heat-status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
  },
})
