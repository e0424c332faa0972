// The plug-in carries its own copy of Boost.JSON, compiled here with the rest of our code (hidden,
// and instrumented alike when fuzzing), rather than linking the system's shared library.
#include <boost/json/src.hpp>
