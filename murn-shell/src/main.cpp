#include "app.h"

int main(int argc, char** argv) { return murn::shell::run(argc, argv); }
