'use strict';
// Placeholder: the viewer itself replaces this script.
document.documentElement.dataset.page = 'placeholder';
