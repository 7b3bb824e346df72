// The one translation unit that compiles Beast; every other file includes its headers only
// (separate compilation keeps the heavy templates out of the rest of the build).
#include <boost/beast/src.hpp>
