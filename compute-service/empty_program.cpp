// The floor of a program start on this machine, for bench_service_start.
int main() { return 0; }
