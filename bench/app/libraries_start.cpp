// A baseline beside the console's start to exit: a program linked to every library the
// console links, which reads its one line and exits. What it costs is the loader's mapping
// and binding of those libraries and their modules' static declarations, before any main.

#include <cstdio>
#include <string>

int main() {
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr)
        if (std::string(line) == "exit\n") break;
    return 0;
}
