#include "app/app.hpp"

int main(int argc, char** argv) {
    return app::run(argc, argv, app::Product{"tavrin-console", "tavrin-console", "1.1.7", {}});
}
