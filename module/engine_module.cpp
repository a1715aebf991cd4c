// corvane._engine: the library's C++ engine for the corvane package. The
// join runs on its own threads with the interpreter lock released; the
// calling thread wakes every few milliseconds to deliver signals (Ctrl-C
// cancels the join and raises KeyboardInterrupt) and to report progress.
// One file binds each backend header; engine_common.h holds what they share.
#include "module/engine_common.h"

NB_MODULE(_engine, module) {
  module.doc() = "The C++ engine of the corvane package.";
  corvane_engine::bind_joins(module);
  corvane_engine::bind_multi_dim(module);
  corvane_engine::bind_tiles(module);
  corvane_engine::bind_top_k(module);
  corvane_engine::bind_search(module);
  corvane_engine::bind_anytime(module);
  corvane_engine::bind_stream(module);
}
