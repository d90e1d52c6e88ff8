// The shared library is the whole engine archive; the exported C interface
// is every function declared with ZELPOR_API.
