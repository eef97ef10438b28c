// zul: the program.  Test requests on the instance socket are refused here (no hooks).

#include "app/start.hpp"

int main(int argc, char** argv) {
    zul::app::start_app(argc, argv, nullptr);
}
