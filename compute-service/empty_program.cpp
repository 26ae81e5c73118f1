// The floor of a program start on this machine, for bench_service_start: it
// answers one byte on its output as soon as it runs (as the service answers
// its hello), then waits for its input to close.
#include <unistd.h>

int main() {
  char byte = 0;
  if (::write(1, &byte, 1) != 1) return 1;
  return ::read(0, &byte, 1) < 0 ? 1 : 0;
}
