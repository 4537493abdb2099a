# The Debian package (bash scripts/package.sh): the install rules under /usr, packed by CPack. Its
# version is the one the programs print, read from the build at packing time (PackageVersion.cmake), and
# its Depends are worked out by dpkg-shlibdeps from the libraries the binaries link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pixmill)
set(CPACK_PACKAGE_VENDOR Vandrel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch image converter")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PIXMILL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program loads its options library and the imaging library from its own folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# The Nautilus entry is an extension for nautilus-python; the other file managers read plain files.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-nautilus")
# The standard CMYK profile that "Convert to sRGB" uses for CMYK files without one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgs-common")
# The long description; CPack puts the summary in front of it and indents it as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pixmill Studio collects image files into a worklist and converts the whole
list to one output format, with a colour mode, an optional resize or
thumbnail, a destination and naming rules.

It reads BMP, GIF, JPEG, JPEG 2000, PCX, PBM/PGM/PPM, PNG, TIFF, Targa,
Windows icons and cursors, WebP, AVIF, JPEG XL, HEIF/HEIC and WMF/EMF
metafiles. The command pixmill-batch runs the same conversion without a
window, for scripts and servers. Nautilus, Dolphin, Nemo and Caja offer
Convert with Pixmill Studio for image files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(PIXMILL_VERSION_FILE ${PIXMILL_VERSION_DIR}/version.txt)
configure_file(${CMAKE_CURRENT_LIST_DIR}/PackageVersion.cmake.in ${CMAKE_BINARY_DIR}/PackageVersion.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/PackageVersion.cmake)
# CPack adds maintainer scripts that run ldconfig for any library below /usr/lib, but the program's
# own libraries in /usr/lib/pixmill are loaded by path and not registered: the package goes without.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageNoLdconfig.cmake)
include(CPack)
