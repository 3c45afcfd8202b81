// What the two platforms spell differently beyond their calls: a program
// file's name and the end of a line of text.
#pragma once

#ifdef _WIN32
// Windows finds a program by its file name, suffix and all.
const wchar_t ProgramFileSuffix[] = L".exe";
const char TextLineEnd[] = "\r\n";
#else
const wchar_t ProgramFileSuffix[] = L"";
const char TextLineEnd[] = "\n";
#endif
