// What the two platforms spell differently beyond their calls: a program
// file's name, the end of a line of text, and whether a pipe read takes a
// writer's whole write.
#pragma once

#ifdef _WIN32
// Windows finds a program by its file name, suffix and all.
const wchar_t ProgramFileSuffix[] = L".exe";
const char TextLineEnd[] = "\r\n";
// A Windows pipe read takes the whole of a pending write (up to the
// buffer's size), so a read is a chunk.
const bool PipeReadsTakeWholeWrites = true;
#else
const wchar_t ProgramFileSuffix[] = L"";
const char TextLineEnd[] = "\n";
// A Linux pipe or socket hands a write over in pieces.
const bool PipeReadsTakeWholeWrites = false;
#endif
