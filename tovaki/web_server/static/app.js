// The root component: whatever view the route names.
views.App = {
  template: `<router-view></router-view>`,
};
