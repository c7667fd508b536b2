// Entry point. The server takes no arguments and reads no environment: all
// it needs is in its working directory.

#include "app/run.hpp"

int main() {
  return varnhold::server_main();
}
