// What the two platforms spell differently beyond their calls: a program
// file's name, the end of a line of text, whether a pipe read takes a
// writer's whole write, and what a failure's report says.
#pragma once

#ifdef _WIN32
// Windows finds a program by its file name, suffix and all.
const wchar_t ProgramFileSuffix[] = L".exe";
const char TextLineEnd[] = "\r\n";
// A Windows pipe read takes the whole of a pending write (up to the
// buffer's size), so a read is a chunk.
const bool PipeReadsTakeWholeWrites = true;
// A failure's report is the box's text, as it always was.
const bool FailureLinesCarryDetail = false;
#else
const wchar_t ProgramFileSuffix[] = L"";
const char TextLineEnd[] = "\n";
// A Linux pipe or socket hands a write over in pieces.
const bool PipeReadsTakeWholeWrites = false;
// A failure's line on standard error says what the relay knows of it too.
const bool FailureLinesCarryDetail = true;
#endif
