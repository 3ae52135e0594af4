// The firewall engine's entry point (being built).
int main() { return 1; }
