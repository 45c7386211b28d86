/*
 * Hands app::run the arguments and the product record, returning its answer as exit status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) {
    return app::run(argc, argv, app::Product{TAVRIN_PRODUCT, TAVRIN_PRODUCT, TAVRIN_VERSION, {}});
}
