// Boost.JSON, compiled into the agent itself: it is linked statically, without the build's libraries.
#include <boost/json/src.hpp>
