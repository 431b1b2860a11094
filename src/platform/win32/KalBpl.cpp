// Program entry: replaced by the Windows layer.
int wmain() { return 0; }
