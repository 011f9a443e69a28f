// The program's main block: everything it does lives in kv_app (Kestrava.cpp).
#include "app/Kestrava.h"

int main(int argc, char** argv) { return KestravaMain(argc, argv); }
