// quorvane_host: the console host.
#include "host/server/program.hpp"

int main(int argc, char** argv) { return qv::host::host_main(argc, argv); }
