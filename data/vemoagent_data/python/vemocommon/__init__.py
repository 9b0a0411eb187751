"""The vemo common library as the embedded interpreter sees it."""
