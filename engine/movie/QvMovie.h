// Movies shown through graph handles: a file given where an image is expected and that no
// image decoder accepts is opened as a movie. The graph shows the frame that is due; the
// movie's sound track, when it has one, plays beside it and sets the pace.
#pragma once

// Opens a file that no image decoder accepted as a movie (an Ogg Theora file, loose or in an
// archive) and makes a graph of its picture size that shows it, stopped at its first frame.
// `graph` must be -1 (a new graph is made). Returns the graph, or -1 when the file is not a
// movie (logged), is damaged, or memory runs out.
int OpenMovieForGraph(const char16_t* path, int graph);

// Operations on a graph that shows a movie. Each returns -1 for a graph without a movie.
// Starts or resumes playing; with `loop` 1 the movie starts again after its last frame. 0.
int PlayMovieGraph(int graph, int loop);
// Stops playing, keeping the position. 0.
int PauseMovieGraph(int graph);
// Moves to the time `milliseconds` (clamped to the movie); playing goes on when it was on. 0.
int SeekMovieGraph(int graph, int milliseconds);
// The current time in milliseconds.
int TellMovieGraph(int graph);
// The display frame shown next.
int TellMovieGraphFrame(int graph);
// 1 while playing, 0 when paused or ended.
int GetMovieGraphState(int graph);
// The playing time: 1000 / fps x frames, in milliseconds.
int GetMovieGraphTotalTime(int graph);

// Before a graph is drawn: brings the picture of the movie `movieHandle` (the graph's linked
// handle) up to the time. Anything that is not a movie handle is ignored.
void RefreshMovieOfGraph(int movieHandle);

// After the graph of the movie `movieHandle` was rebuilt: puts the current frame back into it.
// Anything that is not a movie handle is ignored.
void ShowMovieFrameAgain(int movieHandle);

// Engine start and end: the "Movie" handle type. 0, or -1 when already started / not started.
int InitializeMovieSystem();
int TerminateMovieSystem();
