return use("/scripts/lib/listener").run(arg[1], arg[2], arg[3])
