// Asio and Beast are built in separate-compilation mode: their implementation
// is compiled once here rather than in every translation unit that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
