#include "mirava/app.hpp"

int main(int argc, char** argv) { return mirava::run_main(argc, argv); }
