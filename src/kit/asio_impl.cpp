// The one translation unit that compiles Asio; every other file includes its headers only
// (separate compilation keeps the heavy templates out of the rest of the build).
#include <boost/asio/impl/src.hpp>
