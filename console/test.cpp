// Placeholder console.
int main() { return 0; }
