// Program entry of ZAVServerConsole: the server daemon and its own
// command-line front end in one executable.
#include "qen_zav_console_main.h"

int main(int argc, char **argv) { return ConsoleMain(argc, argv); }
