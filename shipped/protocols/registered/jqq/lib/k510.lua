-- Generated from the protocol description k510.txt; do not edit: change the description.
return use("/protocols/registered/jqq/lib/command").module({
  name = "k510",
  caption = "the k510 evaporator unit",
  usb = {
  },
  records = {
    ["can_frame"] = { size = 20, fields = {
      { name = "time", format = "u32", offset = 0 },
      { name = "id", format = "u32", offset = 4 },
      { name = "dlc", format = "u32", offset = 8 },
      { name = "data", format = "bytes", offset = 12, size = 8 },
    } },
  },
  commands = {
    { name = "get_params", number = 8201, effect = "reads", gloss = "the parameter block (k510/params)",
      request = {
      },
      reply = {
        { name = "params", format = "rest" },
      },
    },
    { name = "set_params", number = 8202, effect = "changes", gloss = "store the parameter block (k510/params)",
      request = {
        { name = "params", format = "rest" },
      },
      reply = {
      },
    },
    { name = "get_status", number = 8203, effect = "reads", gloss = "the status block (k510/status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
    { name = "get_heat_status", number = 8206, effect = "reads", gloss = "the heater status the unit keeps (k510/heat-status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
    { name = "sniff", number = 8207, effect = "changes", gloss = "the CAN sniffer on (1) or off (0); the reply is the state it is in",
      request = {
        { name = "on", format = "u8" },
      },
      reply = {
        { name = "on", format = "u8" },
      },
    },
    { name = "get_can_frames", number = 8208, effect = "reads", gloss = "the CAN frames heard since the last fetch, oldest first (k510/can-frame)",
      request = {
      },
      reply = {
        { name = "frames", format = "records", record = "can_frame" },
      },
    },
  },
})
