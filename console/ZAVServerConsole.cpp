// Program entry of ZAVServerConsole: the server daemon and its own
// command-line front end in one executable.
#include <cstdio>

int main(int argc, char **argv)
{
  std::fputs("ZAVServerConsole: the server is not built yet\n", stdout);
  return 1;
}
