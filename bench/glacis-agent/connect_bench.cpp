// Does nothing and exits with status 0, ignoring any arguments.
int main(){}
