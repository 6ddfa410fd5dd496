// Owner of the test programs' shared precompiled header (cmake/ondrel.cmake).
int main() { return 0; }
