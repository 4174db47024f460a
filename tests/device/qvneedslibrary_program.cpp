// A program that cannot be loaded where the launch tests run a copy of it:
// its one library is found only beside the build's own copy.
int QVNeededLibraryAnswer();

int main() { return QVNeededLibraryAnswer(); }
