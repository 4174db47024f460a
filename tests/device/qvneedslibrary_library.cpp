// The library the program below needs; a copy of the program run from
// another folder finds it nowhere.
int QVNeededLibraryAnswer() { return 0; }
