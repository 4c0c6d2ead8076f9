#include "mirava/app.hpp"
#include "mirava/gui/shell.hpp"

int main(int argc, char** argv) { return mirava::run_main(argc, argv, mirava::gui::run_gui); }
