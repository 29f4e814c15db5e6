// quorvane_host: the console host.
#include "host/program.hpp"

int main(int argc, char** argv) { return qv::host::host_main(argc, argv); }
