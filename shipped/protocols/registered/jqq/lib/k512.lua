-- Generated from the protocol description k512.txt; do not edit: change the description.
return use("/protocols/registered/jqq/lib/command").module({
  name = "k512",
  caption = "the k512 BLDC-FOC drive",
  usb = {
  },
  records = {
  },
  commands = {
    { name = "get_status", number = 8200, effect = "reads", gloss = "the status block (k512/status)",
      request = {
      },
      reply = {
        { name = "status", format = "rest" },
      },
    },
    { name = "get_params", number = 8201, effect = "reads", gloss = "the parameter block (k512/params)",
      request = {
      },
      reply = {
        { name = "params", format = "rest" },
      },
    },
    { name = "set_params", number = 8202, effect = "changes", gloss = "store the parameter block (k512/params)",
      request = {
        { name = "params", format = "rest" },
      },
      reply = {
      },
    },
    { name = "direct_ctrl", number = 8311, effect = "changes", gloss = "duties or a current reference straight to the bridge (k512/direct-ctrl-req, -rsp)",
      request = {
        { name = "request", format = "rest" },
      },
      reply = {
        { name = "reading", format = "rest" },
      },
    },
    { name = "open_loop", number = 8313, effect = "changes", gloss = "a rotating voltage field without the sensor (k512/open-loop-req)",
      request = {
        { name = "request", format = "rest" },
      },
      reply = {
      },
    },
    { name = "get_loop_timing", number = 8314, effect = "reads", gloss = "the control cycle's timing (k512/loop-timing)",
      request = {
      },
      reply = {
        { name = "timing", format = "rest" },
      },
    },
    { name = "get_trace", number = 8315, effect = "reads", gloss = "a trace capture of the control pass now (k512/trace-entry)",
      request = {
      },
      reply = {
        { name = "entry", format = "rest" },
      },
    },
    { name = "set_velocity", number = 8320, effect = "changes", gloss = "the velocity setpoint (status targetVelocity)",
      request = {
        { name = "velocity", format = "f32" },
      },
      reply = {
      },
    },
    { name = "set_torque", number = 8321, effect = "changes", gloss = "the torque current setpoint (status targetTorque)",
      request = {
        { name = "torque", format = "f32" },
      },
      reply = {
      },
    },
    { name = "set_pressure", number = 8322, effect = "changes", gloss = "the pressure setpoint (status targetPress)",
      request = {
        { name = "pressure", format = "f32" },
      },
      reply = {
      },
    },
    { name = "set_throttle", number = 8323, effect = "changes", gloss = "the throttle setpoint (status targetThrottle)",
      request = {
        { name = "throttle", format = "f32" },
      },
      reply = {
      },
    },
    { name = "start_motor", number = 8324, effect = "changes", gloss = "start the motor on the console's setpoint",
      request = {
      },
      reply = {
      },
    },
    { name = "stop_motor", number = 8325, effect = "changes", gloss = "stop the motor",
      request = {
      },
      reply = {
      },
    },
    { name = "ack_fault", number = 8326, effect = "changes", gloss = "clear a latched fault, the motor stopped",
      request = {
      },
      reply = {
      },
    },
  },
})
