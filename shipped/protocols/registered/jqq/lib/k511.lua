-- Generated from the protocol description k511.txt; do not edit: change the description.
return use("/protocols/registered/jqq/lib/command").module({
  name = "k511",
  caption = "the k511 heater",
  usb = {
  },
  records = {
  },
  commands = {
    { name = "get_status", number = 8302, effect = "reads", gloss = "the status block (k511/status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
    { name = "set_mode", number = 8402, effect = "changes", gloss = "what the heater does (k511/mode)",
      request = {
        { name = "mode", format = "rest" },
      },
      reply = {
      },
    },
    { name = "set_manual_mode", number = 8412, effect = "changes", gloss = "drive the heater's parts by hand (k511/manual-mode)",
      request = {
        { name = "manual", format = "rest" },
      },
      reply = {
      },
    },
  },
})
