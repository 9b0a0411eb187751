"""Images of a WIM file and their names and languages written into product properties."""
from _vemo import vemo_drivers as _native
from _vemo.vemo_drivers import getImageInformation, parseWIM  # noqa: F401


def writeImageInformation(backend, productId, imagenames, languages=None, defaultLanguage=None):
    """Writes the image names (and languages) into the product's properties through `backend`,
    which offers productProperty_getObjects, productProperty_updateObject and
    productOnDepot_getObjects (and may offer _get_backend_dispatcher)."""
    dispatcher = getattr(backend, "_get_backend_dispatcher", None)
    if dispatcher is not None:
        backend = dispatcher() or backend
    _native.writeImageInformation(backend, productId, list(imagenames), list(languages or []),
                                  defaultLanguage)
