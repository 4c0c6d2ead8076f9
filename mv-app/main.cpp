#include "mirava/app.hpp"
#include "mirava/gui/run_gui.hpp"

int main(int argc, char** argv) { return mirava::run_main(argc, argv, mirava::gui::run_gui); }
