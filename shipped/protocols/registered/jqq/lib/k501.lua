-- Generated from the protocol description k501.txt; do not edit: change the description.
return use("/protocols/registered/jqq/lib/command").module({
  name = "k501",
  caption = "the k501 HVAC tester",
  usb = {
  },
  records = {
  },
  commands = {
    { name = "get_status", number = 8210, effect = "reads", gloss = "the status block (k501/status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
    { name = "set_io", number = 8211, effect = "changes", gloss = "one output's mode and duty (status IoMode, IoDuty)",
      request = {
        { name = "channel", format = "u8" },
        { name = "mode", format = "u8" },
        { name = "duty", format = "u16" },
      },
      reply = {
      },
    },
    { name = "set_motor", number = 8212, effect = "changes", gloss = "one flap motor's mode and duty (status MotorMode, MotorDuty)",
      request = {
        { name = "channel", format = "u8" },
        { name = "mode", format = "u8" },
        { name = "duty", format = "u16" },
      },
      reply = {
      },
    },
    { name = "set_vent", number = 8213, effect = "changes", gloss = "the blower's 0-10 V output; the reply is the voltage it holds",
      request = {
        { name = "volts", format = "f32" },
      },
      reply = {
        { name = "volts", format = "f32" },
      },
    },
    { name = "clear_faults", number = 8214, effect = "changes", gloss = "clear the latched faults (status Faults)",
      request = {
      },
      reply = {
      },
    },
  },
})
