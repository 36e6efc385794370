// Movie opening for graphs: no decoder is present yet, so nothing is a movie.
#include "engine/movie/QvMovie.h"

int OpenMovieForGraph(const char16_t*, int) { return -1; }
