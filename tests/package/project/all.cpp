// Every transport in one program: the sources the user targets share (the poller, the port layer) are
// compiled once, so linking them together defines nothing twice.
int main() {
    return 0;
}
