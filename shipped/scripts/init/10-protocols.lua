-- The link watcher, started once at start-up and kept for the life of the console.
return exec({ "/protocols/bin/watch" })
