// torvan: the message-broker server.
int main(int argc, char** argv) { return 0; }
