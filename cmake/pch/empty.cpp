// Owner of the libraries' shared precompiled header (cmake/ondrel.cmake); compiles to nothing.
