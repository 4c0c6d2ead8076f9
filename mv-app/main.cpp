/*
 * Hands the window code to run_main, whose result is the exit code.
 */
#include "mv_app/app.hpp"
#include "mv_gui/run_gui.hpp"

int main(int argc, char** argv) { return mv_app::run_main(argc, argv, mv_gui::run_gui); }
