// Movies shown through graph handles.
#pragma once

// Opens a file that no image decoder accepted as a movie for a graph. Returns 0 when the file
// is a movie, -1 when it is not (the only answer until movie decoding exists).
int OpenMovieForGraph(const char16_t* path, int graph);
