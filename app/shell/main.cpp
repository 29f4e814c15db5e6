// quorvane: the desktop app.
#include "app/shell/app_main.hpp"

int main(int argc, char** argv) { return qv::app::program_main(argc, argv); }
