/*
 * Runs the client with the built-in catalogue and returns its status.
 */
#include "client_app.hpp"

int main(int argc, char** argv) { return korin::cli::run_client(argc, argv, korin::cli::catalogue_source()); }
