# Installation and CMake package configuration: filled in with the build setup.
