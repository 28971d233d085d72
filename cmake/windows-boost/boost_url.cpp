// Boost.URL compiled into the Windows build from its own sources: the one
// translation unit that instantiates the library.
#include <boost/url/src.hpp>
