#pragma once
// The start-up sequence of one process: migration, media-layer probe, instance selection,
// splash window, main window, message loop. Returns the process's exit code.
int KestravaMain(int argc, char** argv);
